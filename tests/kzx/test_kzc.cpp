// kzc as a process, with KZ_ROOT in a temporary folder.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kz_test_env.h"
#include "kzx_testutil.h"

namespace {

// The usage line kzc prints on stderr for missing or bad arguments; several cases expect it after
// an "invalid option" line and a blank line.
const char kUsage[] = "kzc: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n";

// A small document with three settings, two interface entries and one context, each of which the
// read-back test finds in the compiled file.
const char kDoc[] = "<?xml version=\"1.0\"?>\n<fset>\n"
                    "  <SystemSetting name=\"agentPort\" value=\"4118\"/>\n"
                    "  <SystemSetting name=\"TimeoutUdp\" value=\"12345\"/>\n"
                    "  <SystemSetting name=\"maxConnectionsTcp\" value=\"100000\"/>\n"
                    "  <InterfaceConfig interface=\"0\" EnableTCPStatefulInspection=\"true\"/>\n"
                    "  <InterfaceConfig interface=\"3\" EnableUDPStatefulInspection=\"false\"/>\n"
                    "  <context id=\"5\" name=\"ctx1\" cache=\"2\"/>\n"
                    "</fset>\n";

// Each test gets its own numbered folder below the shared root, holding rules.xml, and kzc runs
// with that folder as its working directory, so relative names in arguments resolve there.
class Kzc : public ::testing::Test {
protected:
    void SetUp() override
    {
        KzxTestRoot();
        dir = KzxTempDir("kzc");
        KzWriteFile(dir + "/rules.xml", kDoc);
    }
    ProcResult Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        // The built kzc, run in the test folder with no stdin and the extra environment entries
        // given.
        std::vector<std::string> argv = {KzAgentPath("kzc")};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProc(argv, env, nullptr, dir);
    }
    ProcResult Encrypt(const std::string &in, const std::string &out)
    {
        // Makes an encrypted copy of a document with the helper script, for the tests of kzc's
        // default input path without -r.
        return RunProc({"/usr/bin/python3", KzSourcePath("tests/tools/kzc_encrypt.py"), in, out});
    }
    // F_OK checks only that the name exists, whatever its type.
    bool Exists(const std::string &name) { return access((dir + "/" + name).c_str(), F_OK) == 0; }
    // Every name in the folder (no temporary file may be left behind).
    std::vector<std::string> Files()
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        // Names starting with '.' are skipped, and a folder that cannot be opened gives an empty
        // list. Sorting lets the result compare equal to a sorted literal vector.
        while (dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        if (d)
            closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir;
};

TEST_F(Kzc, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string help = "\nOptions:\n  -h               print this help\n  -v               print version\n"
                             "  -r               raw mode, no BIO (compression or encryption)\n"
                             "  -s               dump statistics to kzc.stats\n  -g               guest mode\n"
                             "  -o <outfile>     specify output file\n  -c <infile>      specify input file\n\n"
                             "version: 12.6.0.4123\n";
    // Each case fixes the status, stdout and stderr exactly. -v succeeds wherever it stands. -h
    // prints the help on stdout and still reports the unknown argument's usage on stderr with
    // status 0. A trailing -o without a name is a usage error.
    const std::vector<Case> cases = {
        {{}, 1, "", kUsage},
        {{"-c"}, 1, "", kUsage},
        {{"-r", "-c", "rules.xml", "-o"}, 1, "", kUsage},
        {{"-c", "rules.xml", "extra"}, 1, "", std::string("kzc: invalid option 'extra'\n\n") + kUsage},
        {{"-x"}, 1, "", std::string("kzc: invalid option '-x'\n\n") + kUsage},
        {{"-rs"}, 1, "", std::string("kzc: invalid option '-rs'\n\n") + kUsage},
        {{"-v", "-c", "x"}, 0, "12.6.0.4123\n", ""},
        {{"-c", "x", "-v"}, 0, "12.6.0.4123\n", ""},
        {{"-h", "-bogus"}, 0, help, kUsage},
        {{"-r", "-c", "missing.xml"}, 1, "", "can't open missing.xml\n"},
    };
    for (const Case &c : cases) {
        ProcResult r = Run(c.args);
        // Labels a failure with the case's first one or two arguments.
        std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(c.status, r.status) << name;
        EXPECT_EQ(c.out, r.out) << name;
        EXPECT_EQ(c.err, r.err) << name;
    }
    // None of the failing runs may leave an output, stats or temporary file behind.
    EXPECT_EQ(std::vector<std::string> {"rules.xml"}, Files());

    // -o, -c and -s in any order.
    ProcResult r = Run({"-o", "out.xwf", "-r", "-c", "rules.xml", "-s"});
    // Option order does not matter: -o before -r, and -s after -c.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Exists("out.xwf"));
    EXPECT_TRUE(Exists("kzc.stats"));
    // With -o given, the name derived from the input is not written as well.
    EXPECT_FALSE(Exists("rules.xwf"));
}

TEST_F(Kzc, OutputNamesAndSettingsReadBack)
{
    KzMakeDirs(dir + "/rules.v2");
    KzWriteFile(dir + "/rules.v2/policy", kDoc);
    KzWriteFile(dir + "/policy", kDoc);
    KzWriteFile(dir + "/a.b.xml", kDoc);
    KzWriteFile(dir + "/.hidden", kDoc);
    KzWriteFile(dir + "/.hidden.xml", kDoc);
    KzWriteFile(dir + "/rules.v2/.hidden", kDoc);
    struct Case {
        std::string in, out;
    };
    // Without -o the output name swaps a final ".xml" for ".xwf" or appends ".xwf"; only a dot in
    // the last component counts. "rules.v2/policy" gives "rules.v2/policy.xwf", and ".hidden.xml"
    // gives ".hidden.xwf".
    for (const Case &c : std::vector<Case> {{"rules.v2/policy", "rules.v2/policy.xwf"},
                                            {"./policy", "./policy.xwf"},
                                            {"a.b.xml", "a.b.xwf"},
                                            {"rules.xml", "rules.xwf"},
                                            {dir + "/policy", dir + "/policy.xwf"},
                                            // a dot-file's leading '.' is part of its name
                                            {"./.hidden", "./.hidden.xwf"},
                                            {".hidden", ".hidden.xwf"},
                                            {"rules.v2/.hidden", "rules.v2/.hidden.xwf"},
                                            {".hidden.xml", ".hidden.xwf"}}) {
        ProcResult r = Run({"-r", "-c", c.in});
        EXPECT_EQ(0, r.status) << c.in << r.err;
        // Absolute cases are checked as written and relative ones against the test folder.
        std::string out = c.out[0] == '/' ? c.out : dir + "/" + c.out;
        EXPECT_EQ(0, access(out.c_str(), F_OK)) << c.in << " -> " << c.out;
    }
    // These names would appear if the suffix were cut at a dot in the folder part or at a
    // dot-file's leading dot.
    EXPECT_FALSE(Exists("rules.v2.xwf"));
    EXPECT_FALSE(Exists(".xwf"));
    EXPECT_FALSE(Exists("rules.v2/.xwf"));

    // The file passes the independent checker, with the settings and interfaces as set.
    ProcResult chk = RunChecker(dir + "/rules.xwf");
    ASSERT_EQ(0, chk.status) << chk.out;
    cJSON *js = cJSON_Parse(chk.out.c_str());
    ASSERT_NE(nullptr, js);
    const cJSON *settings = cJSON_GetObjectItem(js, "settings");
    // The checker decodes 151 setting slots, each a 32-bit word.
    ASSERT_EQ(151, cJSON_GetArraySize(settings));
    // Values pass through cJSON's double, which holds every 32-bit value exactly, so 0xfffffc19
    // comes back unchanged.
    auto slot = [&](int n) { return static_cast<uint32_t>(cJSON_GetArrayItem(settings, n)->valuedouble); };
    // The defaults as the settings table gives them, with the document's changes.
    const uint32_t defaults[151] = {
        60000, 1000,   20000,   60000,  120000,  120000,      1000,        10800000, 30000,       10000,
        60000, 10000,  10000,   20000,  20000,   0,           0,           10000,    1000,        1,
        0,     1,      1,       0,      0,       1,           0,           3600000,  100,         4096,
        16182, 500000, 1000000, 500000, 1000000, 10000,       20000,       1000,     10,          100,
        0,     10000,  0,       0,      0,       8,           1,           0,        0,           60,
        1500,  0,      0,       10000,  8,       2,           0,           0,        0,           0,
        0,     0,      0,       1000,   0,       0,           0,           0,        0xffffffffu, 0,
        0,     0,      60,      120,    2500,    86400000,    1,           1,        1,           1,
        1,     1,      60000,   1,      0,       0,           1,           1,        1,           1,
        0,     0,      1,       0,      1,       0xfffffc19u, 0xffffffffu, 0,        0,           3,
        0,     0,      3,       3,      3,       3,           3,           0,        0,           0,
        3,     3,      3,       20,     3,       0,           3,           3,        0,           1,
        0,     0,      0,       0,      0,       0,           10,          0,        0,           10000,
        0,     0,      0,       0,      200000,  0,           8192,        8192,     0,           0,
        1,     0,      0,       10,     1800,    0,           50,          65536,    65536,       0,
        0};
    // Slot 9 takes the document's TimeoutUdp of 12345. Slots 31, 32 and 38 also depart from the
    // table, and the five slots named below read 0.
    for (int n = 0; n < 151; n++) {
        uint32_t want = defaults[n];
        if (n == 9)
            want = 12345;
        if (n == 31)
            want = 80000;
        if (n == 32)
            want = 100000;
        if (n == 38)
            want = 1000;
        if (n == 76 || n == 77 || n == 86 || n == 87 || n == 88)
            want = 0; // no packet filter rule: the firewall's switches are off
        EXPECT_EQ(want, slot(n)) << "slot " << n;
    }
    const cJSON *records = cJSON_GetObjectItem(js, "records");
    // The interface record reports four entries although the document names only interfaces 0 and
    // 3; the fourth alone has TCP stateful inspection off.
    const cJSON *ifc = cJSON_GetArrayItem(records, 12);
    EXPECT_EQ(4, cJSON_GetObjectItem(ifc, "count")->valueint);
    const cJSON *entries = cJSON_GetObjectItem(ifc, "entries");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1, cJSON_GetObjectItem(cJSON_GetArrayItem(entries, i), "EnableTCPStatefulInspection")->valueint);
    EXPECT_EQ(0, cJSON_GetObjectItem(cJSON_GetArrayItem(entries, 3), "EnableTCPStatefulInspection")->valueint);
    // The document's context, id 5 with cache 2, is entry 1 of record 19's list.
    const cJSON *ctx = cJSON_GetObjectItem(cJSON_GetArrayItem(records, 19), "entries");
    EXPECT_EQ(5, cJSON_GetObjectItem(cJSON_GetArrayItem(ctx, 1), "id")->valueint);
    EXPECT_EQ(2, cJSON_GetObjectItem(cJSON_GetArrayItem(ctx, 1), "cache")->valueint);
    cJSON_Delete(js);

    // Names longer than 1023 characters are refused, not cut.
    std::string longname(1030, 'n');
    // 1030 characters exceed the limit, so opening the output fails with ENAMETOOLONG instead of
    // writing under a shortened name.
    ProcResult r = Run({"-r", "-c", "rules.xml", "-o", longname});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "can't open " + longname + " for writing: File name too long\n")) << r.err;
}

TEST_F(Kzc, SameBytesTwiceEncryptedOrPlainAndLoadable)
{
    // Two raw compilations of the same input must be byte-identical, so nothing in the file varies
    // from run to run.
    ASSERT_EQ(0, Run({"-r", "-c", "rules.xml", "-o", "a.xwf"}).status);
    ASSERT_EQ(0, Run({"-r", "-c", "rules.xml", "-o", "b.xwf"}).status);
    const std::string a = KzReadFile(dir + "/a.xwf");
    EXPECT_EQ(a, KzReadFile(dir + "/b.xwf"));
    ProcResult e = Encrypt(dir + "/rules.xml", dir + "/rules.enc");
    ASSERT_EQ(0, e.status) << e.err;
    // Without -r kzc decrypts the input first, and the decrypted document must compile to exactly
    // the plain run's bytes.
    ProcResult r = Run({"-c", "rules.enc", "-o", "c.xwf"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(a, KzReadFile(dir + "/c.xwf"));
    // Raw mode reads the encrypted bytes as XML.
    r = Run({"-r", "-c", "rules.enc", "-o", "d.xwf"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "error: XML syntax error: ")) << r.err;
    // A syntax error leaves no output file.
    EXPECT_FALSE(Exists("d.xwf"));

    // kzfc loads it into the stand-in device.
    ProcResult l = RunProc({KzAgentPath("kzfc"), "-l", dir + "/a.xwf"});
    // kzfc -l writes the compiled file to dev/kza below KZ_ROOT and prints a version line; the
    // device must then hold the file's bytes exactly.
    EXPECT_EQ(0, l.status) << l.err;
    EXPECT_EQ("R12.6.0.4123 (5058)\n", l.out);
    EXPECT_EQ(a, KzReadFile(KzxTestRoot() + "/dev/kza"));
}

TEST_F(Kzc, EncryptedInputErrors)
{
    // Plain XML is not "Salted__".
    ProcResult r = Run({"-c", "rules.xml"});
    // The two messages follow each other on stderr with no newline between them.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Error reading salt from encrypted input file - invalid magic numberkzc: error setting up bio\n", r.err);
    // A short salt.
    KzWriteFile(dir + "/short.enc", "Salted__12345");
    // The "Salted__" magic is complete but the salt after it is short, so the message lacks
    // "invalid magic number".
    r = Run({"-c", "short.enc"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Error reading salt from encrypted input file"
              "kzc: error setting up bio\n",
              r.err);
    KzWriteFile(dir + "/tiny.enc", "Salt");
    // Shorter than the magic itself, the file gives the same message as a short salt.
    r = Run({"-c", "tiny.enc"});
    EXPECT_EQ("Error reading salt from encrypted input file"
              "kzc: error setting up bio\n",
              r.err);

    // Cut or damaged ciphertext: the document is refused, nothing is written.
    ASSERT_EQ(0, Encrypt(dir + "/rules.xml", dir + "/rules.enc").status);
    const std::string enc = KzReadFile(dir + "/rules.enc");
    // After the first 24 bytes the file must be whole 16-byte blocks, so the cuts below fall on
    // block boundaries and between them.
    const size_t body = enc.size() - 24;
    ASSERT_EQ(0u, body % 16);
    std::vector<std::pair<std::string, std::string>> damaged;
    // size-16 drops the last block, size-1 and size-7 leave a partial block, 40 keeps one block
    // and 24 keeps no ciphertext at all.
    for (size_t cut : {enc.size() - 16, enc.size() - 1, enc.size() - 7, size_t(24 + 16), size_t(24)})
        damaged.push_back({"cut " + std::to_string(cut), enc.substr(0, cut)});
    std::string flip = enc;
    flip[enc.size() - 17] ^= 0x80; // the padding byte of the last block
    damaged.push_back({"flipped padding", flip});
    std::string last = enc;
    last[enc.size() - 1] ^= 0x01; // the last block itself
    damaged.push_back({"flipped last block", last});
    for (const auto &d : damaged) {
        KzWriteFile(dir + "/bad.enc", d.second);
        r = Run({"-c", "bad.enc", "-o", "bad.xwf"});
        EXPECT_EQ(1, r.status) << d.first;
        // Damage may fail in decryption or yield bytes that are not XML; either way the status is
        // 1 and no output appears.
        EXPECT_TRUE(Has(r.err, "Error reading input data:\n") || Has(r.err, "error: XML syntax error: "))
            << d.first << r.err;
        EXPECT_FALSE(Exists("bad.xwf")) << d.first;
    }
    // A plain document cut short: the end of the document is checked.
    const std::string doc = kDoc;
    // doc ends "</fset>\n": size-2 leaves "</fset" without its '>', size-9 ends just after the
    // context's "/>" with fset never closed, and the half cut stops mid-element. Each counts as
    // exactly one error.
    for (size_t cut : {doc.size() - 2, doc.size() - 9, doc.size() / 2}) {
        KzWriteFile(dir + "/cut.xml", doc.substr(0, cut));
        r = Run({"-r", "-c", "cut.xml", "-o", "cut.xwf"});
        EXPECT_EQ(1, r.status) << cut;
        EXPECT_TRUE(Has(r.err, "error: XML syntax error: ")) << r.err;
        EXPECT_TRUE(Has(r.err, "1 errors during parsing\n")) << r.err;
        EXPECT_FALSE(Exists("cut.xwf"));
    }
}

TEST_F(Kzc, CountedErrorsWriteNothing)
{
    std::string ten = "<fset>\n";
    for (int i = 0; i < 10; i++)
        ten += "<bad/>\n";
    KzWriteFile(dir + "/ten.xml", ten + "</fset>\n");
    ProcResult r = Run({"-r", "-c", "ten.xml"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "2: error: unrecognised element\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "11: error: unrecognised element\n10 errors during parsing\n")) << r.err;
    EXPECT_FALSE(Exists("ten.xwf"));
    KzWriteFile(dir + "/eleven.xml", ten + "<bad/>\n<bad/>\n</fset>\n");
    r = Run({"-r", "-c", "eleven.xml"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "12: error: unrecognised element\nexit after 11 errs\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "13: error"));
    EXPECT_FALSE(Exists("eleven.xwf"));
}

// A failed write leaves the old file and no temporary file behind.
TEST_F(Kzc, FailedWriteKeepsTheOldFile)
{
    KzWriteFile(dir + "/rules.xwf", "old content");
    // A file-size limit makes the write fail part-way (SIGXFSZ ignored: EFBIG instead).
    ProcResult r =
        RunProc({"/bin/sh", "-c", "ulimit -f 8; trap '' XFSZ; exec \"$0\" -r -c rules.xml", KzAgentPath("kzc")}, {},
                nullptr, dir);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(Has(r.err, "kzx_write_filters failed, deleting rules.xwf\n")) << r.err;
    EXPECT_EQ("old content", KzReadFile(dir + "/rules.xwf"));
    // Only the input and the old output remain, so the temporary file the failed write used was
    // removed.
    EXPECT_EQ((std::vector<std::string> {"rules.xml", "rules.xwf"}), Files());
    // kzc ignores SIGXFSZ itself: the limit alone fails the write, which removes its temporary.
    r = RunProc({"/bin/sh", "-c", "ulimit -f 8; exec \"$0\" -r -c rules.xml", KzAgentPath("kzc")}, {}, nullptr, dir);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_TRUE(Has(r.err, "kzx_write_filters failed, deleting rules.xwf\n")) << r.err;
    EXPECT_EQ("old content", KzReadFile(dir + "/rules.xwf"));
    EXPECT_EQ((std::vector<std::string> {"rules.xml", "rules.xwf"}), Files());
    // A folder that is not there: nothing written, a clear message.
    r = Run({"-r", "-c", "rules.xml", "-o", "nodir/out.xwf"});
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "can't open nodir/out.xwf for writing: No such file or directory\n")) << r.err;
    // Success replaces it.
    ASSERT_EQ(0, Run({"-r", "-c", "rules.xml"}).status);
    EXPECT_NE("old content", KzReadFile(dir + "/rules.xwf"));
    EXPECT_EQ((std::vector<std::string> {"rules.xml", "rules.xwf"}), Files());
}

// Whether a waiter of the process blocks on a POSIX lock (/proc/locks marks waiters "->").
bool BlockedOnLock(int pid)
{
    // /proc/locks has one lock per line. The pid is matched between spaces so that 12 does not
    // match 123, and only lines from a "->" onward are searched.
    std::string locks = KzReadFile("/proc/locks");
    size_t at = 0;
    const std::string mine = " " + std::to_string(pid) + " ";
    while ((at = locks.find("->", at)) != std::string::npos) {
        size_t eol = locks.find('\n', at);
        // When no newline follows, eol is npos and substr takes the rest; the next find from npos
        // then ends the loop.
        if (locks.substr(at, eol - at).find(mine) != std::string::npos)
            return true;
        at = eol;
    }
    return false;
}

TEST_F(Kzc, GuestModeWaitsForTheLock)
{
    // The lock kzc -g takes below KZ_ROOT; holding it here first forces kzc to wait.
    const std::string lock = KzxTestRoot() + "/var/run/kzc.lck";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    // Length 0 locks from the current offset to the end of the file, which for a fresh file covers
    // all of it.
    ASSERT_EQ(0, lockf(fd, F_LOCK, 0));
    Spawned s = SpawnProc({KzAgentPath("kzc"), "-g", "-r", "-c", "rules.xml"}, {}, nullptr, dir);
    bool blocked = false;
    // Polls every 10 ms until /proc/locks shows kzc waiting; only then is it known to have reached
    // the lock rather than still starting.
    for (int i = 0; i < 3000 && !blocked; i++) { // up to 30 s on a loaded machine
        blocked = BlockedOnLock(s.pid);
        if (!blocked)
            usleep(10000);
    }
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(Exists("rules.xwf"));
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child has not exited.
    EXPECT_EQ(0, waitpid(s.pid, &st, WNOHANG)); // still running
    ASSERT_EQ(0, lockf(fd, F_ULOCK, 0));
    close(fd);
    // With the lock released, kzc goes on; FinishProc closes its stdin, drains its output and
    // reaps it.
    ProcResult r = FinishProc(s);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Exists("rules.xwf"));

    // The lock file is opened without following a link; without its lock nothing is compiled.
    unlink(lock.c_str());
    // The link points at a name in the test folder that does not exist. The ELOOP message and the
    // absent target show the link was not followed.
    ASSERT_EQ(0, symlink((dir + "/target").c_str(), lock.c_str()));
    r = Run({"-g", "-r", "-c", "rules.xml", "-o", "g.xwf"});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("kzc: can't open " + lock + ": Too many levels of symbolic links\n", r.err);
    EXPECT_FALSE(Exists("target"));
    EXPECT_FALSE(Exists("g.xwf"));
    unlink(lock.c_str());
}

// An agent root of its own: the settings file, and no var/run unless the test makes one.
std::string BareRoot(const std::string &parent, const std::string &name)
{
    // Unlike KzxTestRoot, this root has no var/run and no dev, and it reaches kzc only through a
    // KZ_ROOT set on the command line.
    const std::string root = parent + "/" + name;
    KzMakeDirs(root + "/opt/kz_agent");
    KzWriteFile(root + "/opt/kz_agent/kzx.key", KzReadFile(KzAgentPath("kzx.key")), 0600);
    return root;
}

// Guest mode creates the lock's folder when it is missing, and refuses to compile when
// it cannot, naming the folder.
TEST_F(Kzc, GuestModeNeverCompilesUnlocked)
{
    const std::string kzc = KzAgentPath("kzc");
    const std::string bare = BareRoot(dir, "bare");
    // /usr/bin/env overrides the shared root's KZ_ROOT that RunProc copies from this process.
    ProcResult r = RunProc({"/usr/bin/env", "KZ_ROOT=" + bare, kzc, "-g", "-r", "-c", "rules.xml", "-o", "g.xwf"}, {},
                           nullptr, dir);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Exists("g.xwf"));
    struct stat st {};
    ASSERT_EQ(0, stat((bare + "/var/run/kzc.lck").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // var is a file: the folder cannot be made.
    const std::string blocked = BareRoot(dir, "blocked");
    // A regular file named var makes creating var/run fail with ENOTDIR.
    KzWriteFile(blocked + "/var", "");
    r = RunProc({"/usr/bin/env", "KZ_ROOT=" + blocked, kzc, "-g", "-r", "-c", "rules.xml", "-o", "h.xwf"}, {}, nullptr,
                dir);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("kzc: can't create " + blocked + "/var/run: Not a directory\n", r.err);
    EXPECT_FALSE(Exists("h.xwf"));
}

// The settings file's messages name the file as opened, below KZ_ROOT.
TEST_F(Kzc, KeyFileMessagesNameTheRootedFile)
{
    const std::string kzc = KzAgentPath("kzc");
    const std::string good = KzReadFile(KzAgentPath("kzx.key"));
    // The build's key file must have a password= line; the test keeps everything before it and
    // rewrites the rest.
    const size_t pw = good.find("password=");
    ASSERT_NE(std::string::npos, pw);
    const std::string root = BareRoot(dir, "badkey");
    const std::string keyfile = root + "/opt/kz_agent/kzx.key";
    // An input starting with the "Salted__" magic, so kzc gets as far as needing the password.
    KzWriteFile(dir + "/salted.enc", "Salted__0123456789abcdef" + std::string(32, 'x'));

    // "00" is two digits instead of 64, and the message must name the key file by its path below
    // this root.
    KzWriteFile(keyfile, good.substr(0, pw) + "password=00\n", 0600);
    ProcResult r =
        RunProc({"/usr/bin/env", "KZ_ROOT=" + root, kzc, "-c", "salted.enc", "-o", "k.xwf"}, {}, nullptr, dir);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "kzc: the password= line of " + keyfile + " must hold 64 hexadecimal digits\n")) << r.err;

    // A scramble line of one short word is refused even in raw mode, which needs no password, and
    // no output is written.
    KzWriteFile(keyfile, "scramble=00\n" + good.substr(pw), 0600);
    r = RunProc({"/usr/bin/env", "KZ_ROOT=" + root, kzc, "-r", "-c", "rules.xml", "-o", "k.xwf"}, {}, nullptr, dir);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "kzx: the scramble= line of " + keyfile + " must hold nine words of 8 hexadecimal digits\n"))
        << r.err;
    EXPECT_FALSE(Exists("k.xwf"));

    // With the key file gone, the open fails and the message still gives the full rooted path.
    unlink(keyfile.c_str());
    r = RunProc({"/usr/bin/env", "KZ_ROOT=" + root, kzc, "-c", "salted.enc", "-o", "k.xwf"}, {}, nullptr, dir);
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Has(r.err, "kzx: cannot open " + keyfile + ": No such file or directory\n")) << r.err;
}

// A NUL byte anywhere in a plain document is a syntax error on its line: nothing after it
// is silently dropped, nothing is written, an older output stays.
TEST_F(Kzc, NulByteIsAnError)
{
    struct Case {
        std::string doc;
        int line;
    };
    const std::string head = "<?xml version=\"1.0\"?>\n<fset>";
    const std::vector<Case> cases = {
        {head + "<SystemSetting name=\"agentPort\" value=\"4118\"/>" + std::string(1, '\0') +
             "<SystemSetting name=\"TIMEOUTUDP\" value=\"5\"/><Bogus/>\n</fset>\n",
         2},
        {head + "\n<SystemSetting name=\"agentPort\" value=\"41" + std::string(1, '\0') + "18\"/>\n</fset>\n", 3},
        {head + "\n\n<!-- a " + std::string(1, '\0') + " comment -->\n</fset>\n", 4},
        {head + "\n</fset>\n" + std::string(1, '\0') + "\n", 4},
        {head + "\n" + std::string(100000, ' ') + "\n" + std::string(1, '\0') + "</fset>\n", 4},
    };
    // An older output that every failing run must leave untouched.
    KzWriteFile(dir + "/nul.xwf", "old content");
    for (const Case &c : cases) {
        KzWriteFile(dir + "/nul.xml", c.doc);
        ProcResult r = Run({"-r", "-c", "nul.xml"});
        EXPECT_EQ(1, r.status) << c.line << r.err;
        EXPECT_TRUE(Has(r.err, std::to_string(c.line) + ": error: XML syntax error: not well-formed (invalid token)\n"))
            << c.line << r.err;
        // The element after the NUL must never be parsed, so its name appears in no message.
        EXPECT_FALSE(Has(r.err, "TIMEOUTUDP"));
        EXPECT_EQ("old content", KzReadFile(dir + "/nul.xwf"));
    }
    // Only the two documents and the old output are present, with no temporary file left.
    EXPECT_EQ((std::vector<std::string> {"nul.xml", "nul.xwf", "rules.xml"}), Files());
}

// XML shipped by Debian packages is not a rule document: counted errors, no output,
// no crash.
TEST_F(Kzc, ForeignXmlDocuments)
{
    // XML of other kinds from common packages, which may or may not be installed; unreadable ones
    // are skipped.
    std::vector<std::string> files = {"/etc/fonts/fonts.conf", "/usr/share/xml/iso-codes/iso_3166-1.xml",
                                      "/usr/share/xml/iso-codes/iso_639-3.xml",
                                      "/usr/share/mime/packages/freedesktop.org.xml"};
    if (DIR *d = opendir("/usr/share/fontconfig/conf.avail")) {
        int n = 0;
        // Adds at most five files from the folder, counting only names that do not start with '.'.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && n++ < 5)
                files.push_back(std::string("/usr/share/fontconfig/conf.avail/") + e->d_name);
        closedir(d);
    }
    int tried = 0;
    for (const std::string &f : files) {
        if (access(f.c_str(), R_OK) != 0)
            continue;
        tried++;
        ProcResult r = Run({"-r", "-c", f, "-o", "foreign.xwf"});
        EXPECT_EQ(1, r.status) << f << r.err;
        EXPECT_TRUE(Has(r.err, "error: ")) << f;
        EXPECT_TRUE(Has(r.err, "errors during parsing\n") || Has(r.err, "exit after 11 errs\n")) << f << r.err;
        EXPECT_FALSE(Exists("foreign.xwf")) << f;
    }
    // When none of the files could be read, the test is skipped rather than passed.
    if (tried == 0)
        GTEST_SKIP() << "no XML of fontconfig, iso-codes or shared-mime-info here";
}

} // namespace
