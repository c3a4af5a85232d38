// kzfc as a process on the stand-in device ($KZ_ROOT/dev/kza, a regular file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kz_test_env.h"
#include "kzx_format.h"
#include "kzx_testcfg.h"
#include "kzx_testutil.h"

namespace {

const char kUsage[] = "kzfc - Kelzane Filter Control\n\nkzfc [-h | -c | -l <file.bin>]\n\n"
                      "  -h               print this help\n  -c               clear configuration\n"
                      "  -l               load configuration file\n\nExample:\n"
                      "  kzfc -l  /var/opt/kz_agent/config.bin\n";

// Each test gets a fresh temporary directory and an empty device file under the test root. After a
// load or clear, the device file's contents show exactly what the driver was handed.
class KzfcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = KzxTestRoot();
        dir = KzxTempDir("kzfc");
        device = root + "/dev/kza";
        journal = dir + "/journal";
        script = dir + "/script";
        // Truncating to empty with mode 0600 keeps an image loaded by an earlier test from
        // surviving into this one.
        KzWriteFile(device, "", 0600);
    }
    // Runs kzfc with the journal path in its environment. A script file is written and passed only
    // when script_text is non-empty, so an empty argument means the driver answers by default.
    ProcResult Kzfc(const std::vector<std::string> &args, const std::string &script_text = "")
    {
        std::vector<std::string> argv = {KzAgentPath("kzfc")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"KZDRV_STANDIN_JOURNAL=" + journal};
        if (!script_text.empty()) {
            KzWriteFile(script, script_text);
            env.push_back("KZDRV_STANDIN_SCRIPT=" + script);
        }
        // Deleting the journal first means that after the run, an absent journal shows kzfc made
        // no driver call at all.
        unlink(journal.c_str());
        return RunProc(argv, env);
    }
    // Gives "" when the run never created the journal, so tests compare against "" to assert that
    // the device was not touched.
    std::string Journal() { return access(journal.c_str(), F_OK) == 0 ? KzReadFile(journal) : ""; }
    // Builds the named configuration image with kzx_mkcfg into the test directory. A failing build
    // is recorded, but the path is still returned, and the later read of it then fails on its own.
    std::string Compiled(const std::string &name)
    {
        const std::string path = dir + "/" + name + ".xwf";
        ProcResult r = RunProc({KzToolPath("kzx_mkcfg"), name, path});
        EXPECT_EQ(0, r.status) << r.err;
        return path;
    }
    std::string root, dir, device, journal, script;
};

TEST_F(KzfcTest, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // Each case lists the arguments, exit status, stdout and stderr. Options that are not
    // recognised as flags ("-hc", "h", "-" or none) print usage with status 1, while an unknown
    // flag gives 255.
    const std::vector<Case> cases = {
        {{}, 1, "", kUsage},
        {{"-h"}, 0, kUsage, ""},
        {{"-x"}, 255, "", "ERROR: unknown option -x; try -h\n"},
        {{"-hc"}, 1, "", kUsage},
        {{"h"}, 1, "", kUsage},
        {{"-"}, 1, "", kUsage},
        {{"-l"}, 255, "", "ERROR: need to specify a file to load\n"},
        {{"-l", "/nonexistent/x.xwf"},
         255,
         "",
         "ERROR: open /nonexistent/x.xwf failed\nERROR: No such file or directory\n"},
        {{"-h", "-c"}, 0, kUsage, ""},
    };
    for (const Case &c : cases) {
        ProcResult r = Kzfc(c.args);
        std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(c.status, r.status) << name;
        EXPECT_EQ(c.out, r.out) << name;
        EXPECT_EQ(c.err, r.err) << name;
        // None of these cases may reach the device, so each leaves the journal empty.
        EXPECT_EQ("", Journal()) << name;
    }
}

TEST_F(KzfcTest, AcceptedImageLiesInTheDeviceAndClearEmptiesIt)
{
    const std::string path = Compiled("full");
    ProcResult r = Kzfc({"-l", path});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("R12.6.0.4123 (5058)\n", r.out);
    EXPECT_EQ("", r.err);
    // After an accepted load, the device file holds the image byte for byte.
    EXPECT_EQ(KzReadFile(path), KzReadFile(device));
    std::string j = Journal();
    // The journal's set entry carries the image's full byte length with reader 0 and rc 0.
    EXPECT_NE(std::string::npos, j.find("\"request\":\"set\",\"length\":" + std::to_string(KzReadFile(path).size()) +
                                        ",\"reader\":0,\"rc\":0"))
        << j;

    // Clearing truncates the device contents and logs a clear request of length 0.
    r = Kzfc({"-c"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("success.\n", r.out);
    EXPECT_EQ("", KzReadFile(device));
    EXPECT_NE(std::string::npos, Journal().find("\"request\":\"clear\",\"length\":0,\"rc\":0"));
    // Nothing loaded: the driver's -10017 is success as well.
    r = Kzfc({"-c"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("success.\n", r.out);
    EXPECT_NE(std::string::npos, Journal().find("\"rc\":-10017"));
}

TEST_F(KzfcTest, RefusedImageGivesTheErrorWithRcAndErrnoText)
{
    const std::string good = Compiled("full");
    ASSERT_EQ(0, Kzfc({"-l", good}).status);
    // A changed byte after the header: the header still matches, the driver refuses.
    std::string bytes = KzReadFile(good);
    // Flipping bit 0x20 of byte 6000 leaves the header intact, so kzfc's own check passes and only
    // the driver refuses. This assumes the "full" image is longer than 6000 bytes.
    bytes[6000] ^= 0x20;
    const std::string bad = dir + "/bad.xwf";
    KzWriteFile(bad, bytes);
    ProcResult r = Kzfc({"-l", bad});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("R12.6.0.4123 (5058)\n", r.out);
    EXPECT_EQ("ERROR: ioctl(KZA_IOCTL_SET_FILTER_CONFIG) returned error 22.\nERROR: driver R12.6.0.4123 didn't "
              "accept configuration.\n       The file " +
                  bad + " could be corrupt.\n       Please reactivate your KZ Agent.\n\nERROR: Invalid argument\n",
              r.err);
    // The driver's -1 with errno 22 is printed as "returned error 22" and followed by that errno's
    // text.
    EXPECT_NE(std::string::npos, Journal().find("\"reader\":-1,\"rc\":-1,\"errno\":22"));
    // The loaded configuration stays.
    EXPECT_EQ(KzReadFile(good), KzReadFile(device));
}

TEST_F(KzfcTest, OtherVersionIsHandedOverAndARefusalIsOnlyAWarning)
{
    std::string bytes = KzReadFile(Compiled("empty"));
    uint32_t build = 4124;
    // The 4 bytes at offset 20, in host byte order, are printed as the last version component.
    // Writing 4124 makes the file's version differ from the driver's.
    memcpy(&bytes[20], &build, 4);
    const std::string path = dir + "/newer.xwf";
    KzWriteFile(path, bytes);
    ProcResult r = Kzfc({"-l", path});
    // The set request is still sent; the driver's refusal of another version ends in status 0 with
    // only a warning.
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("config revision 5058 (expected 5058)\n", r.out);
    EXPECT_EQ("WARNING: driver R12.6.0.4123 didn't accept R12.6.0.4124 configuration.\n         It's normal to see "
              "this when upgrading KZA.  The KZ Agent will\n         start shortly and configure the driver.\n",
              r.err);
    EXPECT_NE(std::string::npos, Journal().find("\"request\":\"set\""));
}

TEST_F(KzfcTest, FileSizes)
{
    // 4343 bytes is refused before the device is opened.
    const std::string small = dir + "/small.xwf";
    // One byte below the smallest accepted size: kzfc rejects it before opening the device, so the
    // journal stays empty.
    KzWriteFile(small, std::string(4343, '\0'));
    ProcResult r = Kzfc({"-l", small});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ERROR: " + small + " seems too small, 4343 bytes\n", r.err);
    EXPECT_EQ("", Journal());

    // 4344 passes the size test; zeros are an unknown revision, which the driver refuses.
    const std::string enough = dir + "/enough.xwf";
    // All-zero bytes read as revision 0. kzfc reports the mismatch on stdout, still opens the
    // device, and treats the refusal as a warning with status 0.
    KzWriteFile(enough, std::string(4344, '\0'));
    r = Kzfc({"-l", enough});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("config revision 0 (expected 5058)\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("didn't accept R0.0.0.0 configuration"));
    EXPECT_NE(std::string::npos, Journal().find("\"call\":\"open\""));

    // 4 GiB does not fit the request's 32-bit length.
    const std::string huge = dir + "/huge.xwf";
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file of 2^32 bytes without writing data. That is one byte more than
    // a 32-bit length can hold.
    ASSERT_EQ(0, ftruncate(fd, 4294967296LL));
    close(fd);
    r = Kzfc({"-l", huge});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ERROR: " + huge + " seems too large, 4294967296 bytes\n", r.err);
    EXPECT_EQ("", Journal());
    unlink(huge.c_str());
}

TEST_F(KzfcTest, ScriptedDriverAnswers)
{
    const std::string good = Compiled("empty");
    // A script line "fail open N" makes open fail with errno N, and "rc <request> <value> [errno]"
    // sets the driver's result for that request.
    ProcResult r = Kzfc({"-c"}, "fail open 13\n");
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ERROR: open /dev/kza failed\nERROR: Permission denied\n", r.err);

    r = Kzfc({"-c"}, "rc clear -5\n");
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ERROR: ioctl KZA_IOCTL_CLR_FILTER_CONFIG, rc=-5\n", r.err);

    r = Kzfc({"-c"}, "rc clear -10017\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("success.\n", r.out);

    // A refusal returned as -1: the result is errno, and its text follows.
    r = Kzfc({"-l", good}, "rc set -1 5\n");
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.err.find("returned error 5.\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("\nERROR: Input/output error\n")) << r.err;
    // The refused load writes nothing, so the device stays empty.
    EXPECT_EQ("", KzReadFile(device));

    // A driver result below -4095 arrives as the return value, without errno.
    r = Kzfc({"-l", good}, "rc set -10017\n");
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.err.find("returned error -10017.\n")) << r.err;
    // No errno accompanies this result, so no errno text is appended after it.
    EXPECT_EQ(std::string::npos, r.err.find("\nERROR: Success")) << r.err;

    // Open failure during a load: after the header was printed.
    r = Kzfc({"-l", good}, "fail open 2\n");
    EXPECT_EQ(255, r.status);
    // During a load, the version line reaches stdout before the device is opened.
    EXPECT_EQ("R12.6.0.4123 (5058)\n", r.out);
    EXPECT_EQ("ERROR: open /dev/kza failed\nERROR: No such file or directory\n", r.err);
}

TEST_F(KzfcTest, OnlyTheFirstOptionActs)
{
    const std::string good = Compiled("empty");
    ASSERT_EQ(0, Kzfc({"-l", good}).status);
    // Only -c acts; the following -l is ignored, so no set request appears in the journal.
    ProcResult r = Kzfc({"-c", "-l", good});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("success.\n", r.out);
    EXPECT_EQ("", KzReadFile(device));
    EXPECT_EQ(std::string::npos, Journal().find("\"set\""));
}

TEST_F(KzfcTest, MissingDevice)
{
    // Removing the device file makes open fail with "No such file or directory". The message names
    // /dev/kza, not the path under the test root.
    unlink(device.c_str());
    ProcResult r = Kzfc({"-c"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("ERROR: open /dev/kza failed\nERROR: No such file or directory\n", r.err);
}

} // namespace
