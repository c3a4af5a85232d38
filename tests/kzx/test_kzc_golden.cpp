// Golden rule documents (tests/kzx/golden/), one per area of the rule language, through
// the real programs: kzc compiles each, plain and encrypted, to its .xwf byte for byte
// with its -s statistics; the independent checker accepts the file and finds the values
// written by hand beside the document (NAME.expect.json); kzfc loads it into the stand-in
// device. Each area's document of errors reports every error with its line and context
// and writes nothing.
//
// After a deliberate change of the compiler's output, KZX_GOLDEN_UPDATE=1 rewrites the
// .xwf, .stats and errors-*.txt files in the source tree (the .expect.json files are
// never written by the test: they are kept by hand).
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kz_test_env.h"
#include "kzx_testutil.h"

namespace {

const char *const kAreas[] = {"settings", "packet", "logpolicy", "apptypes",  "contexts",
                              "filters",  "events", "types",     "urioptions"};

bool Updating()
{
    const char *e = getenv("KZX_GOLDEN_UPDATE");
    return e && *e && strcmp(e, "0") != 0;
}

std::string Golden(const std::string &name) { return KzSourcePath("tests/kzx/golden/" + name); }

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The diagnostics of a compilation: lines that start with a line number, and the count.
std::string Diagnostics(const std::string &err)
{
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos)
            end = err.size();
        const std::string line = err.substr(at, end - at);
        if ((!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) ||
            line.find("errors during parsing") != std::string::npos)
            out += line + "\n";
        at = end + 1;
    }
    return out;
}

class KzcGolden : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        KzxTestRoot();
        name = GetParam();
        dir = KzxTempDir("golden-" + name);
        // A copy beside nothing else: kzc looks for a preload file next to its input.
        KzWriteFile(dir + "/" + name + ".xml", KzReadFile(Golden(name + ".xml")));
    }
    ProcResult Kzc(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {KzAgentPath("kzc")};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProc(argv, {}, nullptr, dir);
    }
    std::string name, dir;
};

} // namespace

TEST_P(KzcGolden, CompilesToItsFileWhichTheCheckerAndTheLoaderAccept)
{
    ProcResult r = Kzc({"-r", "-s", "-c", name + ".xml", "-o", name + ".xwf"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string bytes = KzReadFile(dir + "/" + name + ".xwf");
    const std::string stats = KzReadFile(dir + "/kzc.stats");
    if (Updating()) {
        KzWriteFile(Golden(name + ".xwf"), bytes);
        KzWriteFile(Golden(name + ".stats"), stats);
    }
    EXPECT_TRUE(bytes == KzReadFile(Golden(name + ".xwf"))) << name << ".xwf differs from the golden file";
    EXPECT_EQ(KzReadFile(Golden(name + ".stats")), stats);

    // The same document encrypted compiles to the same bytes.
    ProcResult e = RunProc({"/usr/bin/python3", KzSourcePath("tests/tools/kzc_encrypt.py"), dir + "/" + name + ".xml",
                            dir + "/" + name + ".enc"});
    ASSERT_EQ(0, e.status) << e.err;
    r = Kzc({"-c", name + ".enc", "-o", "enc.xwf"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(bytes == KzReadFile(dir + "/enc.xwf")) << "the encrypted document compiles differently";

    // The checker holds the file to what a compiler writes and to the hand-written values.
    ProcResult chk = RunChecker(dir + "/" + name + ".xwf", {"--compiled", "--expect", Golden(name + ".expect.json")});
    EXPECT_EQ(0, chk.status) << chk.out.substr(chk.out.rfind("\"problems\"") == std::string::npos
                                                   ? 0
                                                   : chk.out.rfind("\"problems\""))
                             << chk.err;

    // kzfc hands it to the stand-in device, which checks it with the reader.
    ProcResult l = RunProc({KzAgentPath("kzfc"), "-l", dir + "/" + name + ".xwf"});
    EXPECT_EQ(0, l.status) << l.err;
    EXPECT_EQ("R12.6.0.4123 (5058)\n", l.out);
    EXPECT_TRUE(bytes == KzReadFile(KzxTestRoot() + "/dev/kza"));
}

TEST_P(KzcGolden, ItsDocumentOfErrorsReportsEachWithLineAndContextAndWritesNothing)
{
    const std::string doc = "errors-" + name;
    KzWriteFile(dir + "/" + doc + ".xml", KzReadFile(Golden(doc + ".xml")));
    ProcResult r = Kzc({"-r", "-c", doc + ".xml", "-o", doc + ".xwf"});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_FALSE(Exists(dir + "/" + doc + ".xwf"));
    const std::string got = Diagnostics(r.err);
    if (Updating())
        KzWriteFile(Golden(doc + ".txt"), got);
    EXPECT_EQ(KzReadFile(Golden(doc + ".txt")), got);
}

INSTANTIATE_TEST_SUITE_P(Areas, KzcGolden, ::testing::ValuesIn(kAreas),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });
