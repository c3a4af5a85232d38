// What the callbacks see of plain files: signatures, the test file, markers, Kavelin
// lists, rule exclusions and cloud queries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <set>

#include "kz_fresh_process.h"
#include "kz_test_env.h"
#include "novk_test_util.h"
#include "tuvo_handler.h"

namespace {

// The third entry carries detection level 3, which the case table expects back in
// vi_DetectionLevel.
const std::vector<novk_writer::Sig> kSigs = {
    {"Troj_Alpha", "ALPHA-SIGNATURE", "Trojan", 0, 3, 2, true},
    {"Gen_Beta.Long.Detection.Name.Of.Thirty.Chars", "beta\x01\x02\x03 payload", "Generic", 0, 4, 2, true},
    {"Heur_Gamma", "gamma-heuristic", "Virus", 3, 2, 0, false},
};

// The command is put in a "NOVK-STANDIN:" line ending in a newline; content holding such a line
// directs what the engine reports for it.
std::string Marker(const std::string &command) { return std::string("NOVK-") + "STANDIN:" + command + "\n"; }

// The members are built at construction, so every test gets its own temporary directory and an
// Engine loaded with kSigs.
class NovkScan : public ::testing::Test {
protected:
    void SetUp() override { KzTestRoot(); }
    std::string dir = KzTempDir("novk_scan");
    Engine engine {dir, kSigs};
};

TEST_F(NovkScan, FilesGiveTheVerdictsTheirContentAsks)
{
    std::string big(200000, 'x');
    // The signature covers bytes 65531 to 65545: 5 bytes before offset 65536 and 10 after it.
    big.replace(65536 - 5, 15, "ALPHA-SIGNATURE"); // across the read size
    struct Case {
        const char *what;
        std::string content;
        int status;        // of layer 0
        const char *name;  // first node's long name ("" none)
        const char *virus; // vi_VirusName
        int level;
        int source;
    } cases[] = {
        {"clean", "nothing to see here\n", 0, "", "", 0, 0},
        {"empty", "", 0, "", "", 0, 0},
        {"test file", TestFileBytes(), 1, "Test_Virus", "Test_Virus", 0, ZE_SOURCE_GLOBAL},
        {"test file inside text", "head " + TestFileBytes() + " tail", 1, "Test_Virus", "Test_Virus", 0, 0},
        {"signature", "xx ALPHA-SIGNATURE yy", 1, "Troj_Alpha", "Troj_Alpha", 0, 0},
        {"signature over a read boundary", big, 1, "Troj_Alpha", "Troj_Alpha", 0, 0},
        {"long name is cut in the record only", std::string("..beta\x01\x02\x03 payload.."), 1,
         "Gen_Beta.Long.Detection.Name.Of.Thirty.Chars", "Gen_Beta.Long.Detection", 0, 0},
        {"heuristic level", "gamma-heuristic", 1, "Heur_Gamma", "Heur_Gamma", 3, 0},
        {"near miss", "ALPHA-SIGNATUR", 0, "", "", 0, 0},
        {"forced detection", "a\n" + Marker("DETECT name=Forced_One source=udf level=2 action=4"), 1, "Forced_One",
         "Forced_One", 2, ZE_SOURCE_UDF},
        {"forced error", Marker("ERROR -74"), -74, "", "", 0, 0},
    };
    // Every case must produce exactly one scanned-phase callback at layer 0 and a scan return of
    // 0, even when the status is a forced error such as -74.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Recorder rec;
        ASSERT_EQ(engine.ScanBytes(c.content, &rec), 0);
        auto phase1 = rec.Phase(ZE_PHASE_SCANNED);
        ASSERT_EQ(phase1.size(), 1u);
        const Seen &s = phase1[0];
        EXPECT_EQ(s.layer, 0);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.action, ZE_DO_NOTHING);
        // Memory scans pass an empty path; OnFile turns a null name into "(null)", so "" shows
        // that a non-null empty name arrived.
        EXPECT_EQ(s.file_name, "");
        EXPECT_EQ(s.virus, c.virus);
        // In the truncation case the node keeps the full 44-character name while vi_VirusName
        // holds only "Gen_Beta.Long.Detection".
        if (*c.name) {
            ASSERT_EQ(s.nodes.size(), 1u);
            EXPECT_EQ(s.nodes[0].long_name, c.name);
            EXPECT_EQ(s.nodes[0].source, c.source);
            EXPECT_EQ(s.level, c.level);
        } else {
            EXPECT_TRUE(s.nodes.empty());
        }
    }
}

TEST_F(NovkScan, FilesAreScannedByPathWithoutAPlugin)
{
    std::string path = dir + "/by_path";
    WriteAll(path, "x ALPHA-SIGNATURE");
    Recorder rec;
    // The null handle and zero type make the engine open r_File itself, without an I/O plug-in.
    RESOURCE r = {const_cast<char *>(path.c_str()), const_cast<char *>(path.c_str()), nullptr, 0, 0};
    ASSERT_EQ(ZEScanResource(engine.engine(), &r, &rec), 0);
    ASSERT_EQ(rec.Detections().size(), 1u);
    EXPECT_EQ(rec.Detections()[0].virus, "Troj_Alpha");
    std::string missing = dir + "/missing";
    // Pointing r_File at a missing path makes the same call fail with ZE_ERR_OPEN.
    r.r_File = const_cast<char *>(missing.c_str());
    EXPECT_EQ(ZEScanResource(engine.engine(), &r, &rec), ZE_ERR_OPEN);
    // An opened plug-in whose reads fail: the scan fails with the plug-in's code.
    KzIOStats stats;
    // fail_read makes the file plug-in's reads return -42, and the scan passes that code through
    // unchanged.
    stats.fail_read = -42;
    Recorder failed;
    EXPECT_EQ(engine.ScanFile(path, &failed, &stats), -42);
}

TEST_F(NovkScan, TestFileIsFoundWithoutAnyLoadedSignature)
{
    // The empty list writes a pattern with no signatures, yet the test file is still detected and
    // its major type is still known.
    Engine bare(KzTempDir("novk_bare"), {});
    Recorder rec;
    ASSERT_EQ(bare.ScanBytes(TestFileBytes(), &rec), 0);
    ASSERT_EQ(rec.Detections().size(), 1u);
    EXPECT_EQ(rec.Detections()[0].virus, "Test_Virus");
    ZE_VIRUS_PROPERTY p;
    ASSERT_EQ(ZEGetVirusPropertyByName(bare.engine(), "Test_Virus", ZEVPN_QUERY_MAJOR, 0, &p), 0);
    EXPECT_STREQ(p.vp_MajorType, "Test_Virus");
}

TEST_F(NovkScan, EveryByteIsReadOnceThroughThePlugin)
{
    std::string path = dir + "/big";
    WriteAll(path, std::string(1 << 20, 'q') + "ALPHA-SIGNATURE");
    KzIOStats stats;
    Recorder rec;
    ASSERT_EQ(engine.ScanFile(path, &rec, &stats), 0);
    // The scan reads 1048576 + 15 = 1048591 bytes in total, so no byte is read twice.
    EXPECT_EQ(stats.bytes, (1u << 20) + 15);
    EXPECT_EQ(rec.Detections().size(), 1u);
}

// Scan control asks a file's data type, may read the file itself (active content), then
// scans it: the head the type query read is the scan's first read, so every byte comes
// through the plug-in once, and the file's content is what the scan sees in any case.
TEST_F(NovkScan, TypeQueryAndScanShareTheHead)
{
    std::string across(200000, 'x');
    across.replace(65536 - 5, 15, "ALPHA-SIGNATURE");
    struct Case {
        const char *what;
        std::string content;
        bool read_between; // something else reads through the plug-in in between
        size_t detections;
    } cases[] = {
        {"small", "%PDF-1.4 ALPHA-SIGNATURE", false, 1},
        {"empty", "", false, 0},
        {"signature across the head", across, false, 1},
        {"plug-in moved in between", across, true, 1},
        {"zip", ZipBytes({{"a.txt", "ALPHA-SIGNATURE"}}), false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/shared";
        WriteAll(path, c.content);
        KzIOStats stats;
        ZEIOPlugIn *io = KzFileIOPlugin(path, &stats);
        ASSERT_NE(io, nullptr);
        ZEHANDLE child = nullptr;
        ASSERT_EQ(ZEInit(0, "QAX", engine.engine(), &child), 0);
        ASSERT_EQ(ZEReadVirusPattern(child, engine.engine(), nullptr, nullptr), 0);
        ZE_RESOURCE_HANDLE *h = nullptr;
        // The resource is opened before the type query so that the query and the scan go through
        // the same plug-in.
        ASSERT_EQ(ZEOpenResource(io, ZE_RESOURCE_IOPLUGIN, 1, 0, 0, &h), 0);
        ZE_DATA_TYPE dt;
        ASSERT_EQ(ZEResourceDataType(child, io, ZE_RESOURCE_IOPLUGIN, 0, 0, &dt), 0);
        int position = -1;
        ASSERT_EQ(io->cf_Seek(io->context, 0, &position, SEEK_CUR), 0);
        EXPECT_EQ(position, 0); // the query leaves the plug-in where it found it
        unsigned long long extra = 0;
        // Seeking to 1000 and reading 100 bytes moves the plug-in behind the engine's back; extra
        // counts those bytes so that the total stays comparable.
        if (c.read_between) {
            char buf[100];
            unsigned got = 0;
            ASSERT_EQ(io->cf_Seek(io->context, 1000, &position, SEEK_SET), 0);
            ASSERT_EQ(io->cf_Read(io->context, buf, sizeof(buf), &got), 0);
            extra = got;
        }
        Recorder rec;
        RESOURCE r = {const_cast<char *>(path.c_str()), const_cast<char *>(path.c_str()), h, ZE_RESOURCE_IOPLUGIN, 0};
        EXPECT_EQ(ZEScanResource(child, &r, &rec), 0);
        // The resource handle and the child are released before the plug-in they read from is
        // freed.
        ZECloseResource(h);
        ZEQuit(child);
        io->cf_Free(io);
        EXPECT_EQ(rec.Detections().size(), c.detections);
        // The bytes read equal the content size plus extra, so the scan re-read nothing the type
        // query had already read, and it found the signature even after the plug-in was moved.
        EXPECT_EQ(stats.bytes, c.content.size() + extra);
    }
}

TEST_F(NovkScan, MultipleDetectionsNeedTheMultiDetectionSetting)
{
    std::string both = "ALPHA-SIGNATURE and gamma-heuristic";
    Recorder one;
    // Without the setting, content matching two signatures still reports only one node.
    ASSERT_EQ(engine.ScanBytes(both, &one), 0);
    ASSERT_EQ(one.Detections().size(), 1u);
    EXPECT_EQ(one.Detections()[0].nodes.size(), 1u);

    ASSERT_EQ(ZESetConfig(engine.engine(), ZECFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr), 0);
    Recorder all;
    ASSERT_EQ(engine.ScanBytes(both, &all), 0);
    // With the setting there is still one scanned callback, but it carries one node per matched
    // signature.
    ASSERT_EQ(all.Detections().size(), 1u);
    auto nodes = all.Detections()[0].nodes;
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].long_name, "Troj_Alpha");
    EXPECT_EQ(nodes[1].long_name, "Heur_Gamma");
}

TEST_F(NovkScan, RuleExclusionsHideSignaturesButNotTheTestFile)
{
    // Each call adds one name, so the two exclusions accumulate.
    ASSERT_EQ(ZESetConfigEx(engine.engine(), ZECFG_NOVK_RULE_EXCLUSION, (void *)"Troj_Alpha", nullptr), 0);
    ASSERT_EQ(ZESetConfigEx(engine.engine(), ZECFG_NOVK_RULE_EXCLUSION, (void *)"Test_Virus", nullptr), 0);
    Recorder rec;
    ASSERT_EQ(engine.ScanBytes("ALPHA-SIGNATURE", &rec), 0);
    EXPECT_TRUE(rec.Detections().empty());
    Recorder test;
    // The test file is detected even though its name is excluded, and Heur_Gamma, which is not
    // excluded, is detected too.
    ASSERT_EQ(engine.ScanBytes(TestFileBytes(), &test), 0);
    EXPECT_EQ(test.Detections().size(), 1u);
    Recorder other;
    ASSERT_EQ(engine.ScanBytes("gamma-heuristic", &other), 0);
    EXPECT_EQ(other.Detections().size(), 1u);
}

TEST_F(NovkScan, MarkersForceErrorsActionsObjectsAndFailures)
{
    Recorder scanerr;
    // SCANERR turns into a callback with status -7 while the scan itself returns 0.
    ASSERT_EQ(engine.ScanBytes(Marker("SCANERR -7"), &scanerr), 0);
    ASSERT_EQ(scanerr.seen.size(), 1u);
    EXPECT_EQ(scanerr.seen[0].status, -7);
    EXPECT_NE(scanerr.seen[0].action, ZE_DO_NOTHING); // the error callback's form

    Recorder fail;
    // FAIL makes the scan return -33 without calling back at all.
    EXPECT_EQ(engine.ScanBytes(Marker("FAIL -33"), &fail), -33);
    EXPECT_TRUE(fail.seen.empty());

    Recorder action;
    // ACTION brings an ACTION1-phase callback carrying action 3 and status -5.
    ASSERT_EQ(engine.ScanBytes(Marker("ACTION 3 -5"), &action), 0);
    auto phase2 = action.Phase(ZE_PHASE_ACTION1);
    ASSERT_EQ(phase2.size(), 1u);
    EXPECT_EQ(phase2[0].status, -5);
    EXPECT_EQ(phase2[0].action, 3);

    Recorder ole;
    // OLE reports an embedded object whose r_File is the given name.
    ASSERT_EQ(engine.ScanBytes(Marker("OLE payload.js 7"), &ole), 0);
    ASSERT_EQ(ole.ole.size(), 1u);
    EXPECT_EQ(ole.ole[0], "payload.js");

    Recorder hang;
    auto start = std::chrono::steady_clock::now();
    // HANG makes the scan take at least the given number of milliseconds.
    ASSERT_EQ(engine.ScanBytes(Marker("HANG 200"), &hang), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST_F(NovkScan, KavelinEntriesMatchBySha1WhenTheListsAreOn)
{
    std::string content = "a suspicious object of the customer";
    novk_writer::KavelinRecord udf;
    novk_writer::Sha1(content, udf.sha1);
    udf.action = 2;
    udf.name = "UDF_Suspicious";
    std::string block;
    // The block is a header followed by one entry whose SHA-1 is that of content.
    ZE_KAVELIN_HEADER header = {12, 1, 1, ZE_KAVELIN_UDF};
    ZE_KAVELIN_ENTRY entry = {};
    memcpy(entry.sha1, udf.sha1, 20);
    entry.action = udf.action;
    strcpy(entry.name, "UDF_Suspicious");
    block.append(reinterpret_cast<char *>(&header), sizeof header);
    block.append(reinterpret_cast<char *>(&entry), sizeof entry);
    ASSERT_EQ(ZELoadKavelinList(engine.parent(), static_cast<uint32_t>(block.size()), block.data()), 0);
    // The same block announced as only 11 bytes is refused with ZE_ERR_PARAM.
    EXPECT_EQ(ZELoadKavelinList(engine.parent(), 11, block.data()), ZE_ERR_PARAM);
    // The list is loaded into the parent, so the engine handle is recreated to share it; settings
    // made on the old handle would be lost, which is why the flag is set afterwards.
    engine.Reshare();

    Recorder off;
    ASSERT_EQ(engine.ScanBytes(content, &off), 0);
    // With the list loaded but the flag off, the matching content is not detected.
    EXPECT_TRUE(off.Detections().empty());

    ASSERT_EQ(ZESetConfig(engine.engine(), ZECFG_KAVELIN_FLAG, 1, nullptr), 0);
    Recorder on;
    ASSERT_EQ(engine.ScanBytes(content, &on), 0);
    auto found = on.Detections();
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].nodes.size(), 1u);
    EXPECT_EQ(found[0].nodes[0].source, ZE_SOURCE_UDF);
    EXPECT_EQ(found[0].nodes[0].long_name, "UDF_Suspicious");
    EXPECT_EQ(found[0].nodes[0].action, 2);
    EXPECT_TRUE(found[0].nodes[0].has_sha1);
    Recorder other;
    // One extra byte changes the SHA-1, so nothing matches.
    ASSERT_EQ(engine.ScanBytes(content + ".", &other), 0);
    EXPECT_TRUE(other.Detections().empty());
}

TEST_F(NovkScan, CloudModeQueriesUnmatchedFilesAndReportsFailures)
{
    std::string journal = dir + "/tuvo.jsonl";
    // The journal path is set before the cloud handler is initialised.
    setenv("TUVO_STANDIN_JOURNAL", journal.c_str(), 1);
    // The cloud handler and its journal are the process's: undone however this test ends.
    struct CloudReset {
        ~CloudReset()
        {
            unsetenv("TUVO_STANDIN_JOURNAL");
            TuvoHandlerDeinitialize();
        }
    } cloud_reset;
    // The handle carries the query and free functions the engine calls for content that no
    // signature decided.
    ZE_TUVO_HANDLE handle = {ZE_TUVO_HANDLE_SIZE, 0, TuvoQuery, TuvoFreeBucket, nullptr, nullptr};
    ASSERT_EQ(ZESetConfigEx(engine.engine(), ZECFG_TUVO_HANDLE, &handle, nullptr), 0);

    // The handler is not initialised yet: its query fails.
    Recorder failed;
    // Before the handler is initialised, the cloud query fails; the callback gets
    // ZE_ERR_CLOUD_QUERY with ZE_DO_NOTHING, and the scan still returns 0.
    ASSERT_EQ(engine.ScanBytes("plain content", &failed), 0);
    ASSERT_EQ(failed.seen.size(), 1u);
    EXPECT_EQ(failed.seen[0].status, ZE_ERR_CLOUD_QUERY);
    EXPECT_EQ(failed.seen[0].action, ZE_DO_NOTHING);

    TUVO_GLOBAL_CONFIG config;
    ASSERT_EQ(TuvoLoadDefaultGlobalConfigEx(TUVO_GLOBAL_CONFIG_VERSION, 0, &config), 0);
    ASSERT_EQ(TuvoHandlerInitializeEx(&config), 0);
    Recorder ok;
    ASSERT_EQ(engine.ScanBytes("plain content", &ok), 0);
    ASSERT_EQ(ok.seen.size(), 1u);
    EXPECT_EQ(ok.seen[0].status, 0);
    // A signature decides without asking the cloud.
    Recorder local;
    ASSERT_EQ(engine.ScanBytes("ALPHA-SIGNATURE", &local), 0);
    EXPECT_EQ(local.Detections().size(), 1u);
    TuvoHandlerDeinitialize();
    // The handler is deinitialised before the journal is read.
    std::string lines = ReadAll(journal);
    size_t queries = 0;
    // Each hit moves the search on by one, so every TuvoQuery line is counted once.
    for (size_t at = 0; (at = lines.find("\"call\":\"TuvoQuery\"", at)) != std::string::npos; at++)
        queries++;
    // Two queries: the two plain-content scans each made one, and the signature scan made none.
    EXPECT_EQ(queries, 2u);
}

TEST_F(NovkScan, DataTypesOfContent)
{
    struct Case {
        std::string head;
        int type, sub;
    } cases[] = {
        {"%PDF-1.4", ZE_DT_PDF, -1},
        {"GIF89a....", ZE_DT_GIF, -1},
        {"\xff\xd8\xff\xe0", ZE_DT_JPEG, -1},
        {"<!DOCTYPE html><p>", ZE_DT_HTML, 1},
        {"plain words\n", ZE_DT_TEXT, -1},
        {std::string("\x00\x01\x02", 3), ZE_DT_UNKNOWN, -1},
        {ZipBytes({{"a.txt", "a"}}), ZE_DT_ZIP, -1},
        {"MZ\x90", ZE_DT_EXE, -1},
    };
    for (const auto &c : cases) {
        std::string content = c.head;
        // A memory plug-in is used, so the type query runs without a file or an opened resource.
        ZEIOPlugIn *io = KzMemoryIOPlugin(&content);
        ZE_DATA_TYPE dt;
        ASSERT_EQ(ZEResourceDataType(engine.engine(), io, ZE_RESOURCE_IOPLUGIN, 0, 0, &dt), 0);
        EXPECT_EQ(dt.dt_Type, c.type) << c.head;
        EXPECT_EQ(dt.dt_SubType, c.sub) << c.head;
        int position = -1;
        ASSERT_EQ(io->cf_Seek(io->context, 0, &position, SEEK_CUR), 0);
        // The query must leave the plug-in at offset 0 for whatever reads next.
        EXPECT_EQ(position, 0);
        io->cf_Free(io);
    }
}

TEST_F(NovkScan, CleaningRemovesWhatWasFoundOrRefuses)
{
    std::string path = dir + "/dirty";
    WriteAll(path, "before ALPHA-SIGNATURE after");
    ASSERT_EQ(ZECleanVirus(engine.engine(), path.c_str(), nullptr, 0, nullptr), 0);
    // Only the signature bytes are removed: the two spaces around it remain.
    EXPECT_EQ(ReadAll(path), "before  after");
    Recorder rec;
    ASSERT_EQ(engine.ScanFile(path, &rec), 0);
    EXPECT_TRUE(rec.Detections().empty());

    for (std::string content :
         {std::string("gamma-heuristic"), "x " + Marker("NOCLEAN") + "ALPHA-SIGNATURE", std::string("nothing found")}) {
        WriteAll(path, content);
        EXPECT_EQ(ZECleanVirus(engine.engine(), path.c_str(), nullptr, 0, nullptr), ZE_ERR_CLEAN_FAILED) << content;
        // A refused clean leaves the file byte for byte unchanged.
        EXPECT_EQ(ReadAll(path), content);
    }
}

// The stand-in reads its controls once per process, at its first call: they are set in a
// fresh process, before any engine call there, and stay out of the other tests.
TEST(NovkStandin, ScriptForcesResultsAndJournalRecordsCalls)
{
    // The script and journal variables are set inside the child process before Engine makes the
    // first engine call there.
    KzExpectInFreshProcess([] {
        KzTestRoot();
        std::string dir = KzTempDir("novk_script");
        std::string script = dir + "/script";
        std::string journal = dir + "/journal";
        // The first script line forces ZEScanResource to return -31; the second sets the four
        // numbers ZEGetVersion reports.
        WriteAll(script, "rc ZEScanResource -31\nversion 11 5 0 900\n");
        setenv("NOVK_STANDIN_SCRIPT", script.c_str(), 1);
        setenv("NOVK_STANDIN_JOURNAL", journal.c_str(), 1);
        Engine engine(dir, kSigs);
        Recorder rec;
        EXPECT_EQ(engine.ScanBytes("ALPHA-SIGNATURE", &rec), -31);
        uint32_t v[4];
        ASSERT_EQ(ZEGetVersion(&v[0], &v[1], &v[2], &v[3]), 0);
        EXPECT_EQ(v[0], 11u);
        EXPECT_EQ(v[3], 900u);
        // The journal records each engine call as a line with a "call" field.
        EXPECT_NE(ReadAll(journal).find("\"call\":\"ZEScanResource\""), std::string::npos);
    });
}

} // namespace

namespace {

// The single pass finds exactly what a search for each signature on its own finds, with
// overlapping and nested signatures over a small alphabet and reads of any size.
TEST(NovkMatch, OnePassAgreesWithSearchingEachSignature)
{
    KzTestRoot();
    // The fixed seed makes each round, and any failure it reports, reproducible.
    std::mt19937 rng(11);
    for (int round = 0; round < 60; round++) {
        const char alphabet[] = "abcNxyz";
        // Two rounds in three use 2 to 4 letters and every third round uses 2 to 7, so signatures
        // overlap and nest often.
        size_t letters = 2 + rng() % (round % 3 ? 3 : 6);
        std::vector<novk_writer::Sig> sigs;
        for (int i = 0; i < 1 + static_cast<int>(rng() % 40); i++) {
            std::string bytes;
            // Odd rounds: six bytes at least, so the engine can pass over whole stretches.
            for (size_t k = 0, n = (round % 2 ? 6 : 4) + rng() % 6; k < n; k++)
                bytes += alphabet[rng() % letters];
            sigs.push_back({"S" + std::to_string(i), bytes});
        }
        std::string data;
        // The data runs from 1000 to 150999 bytes, so longer rounds span the 65536 read size.
        for (size_t k = 0, n = 1000 + rng() % 150000; k < n; k++)
            data += alphabet[rng() % letters];
        Engine engine(KzTempDir("novk_match" + std::to_string(round)), sigs);
        // Multi-detection must be on, or only one node would be reported however many signatures
        // match.
        ASSERT_EQ(ZESetConfig(engine.engine(), ZECFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr), 0);
        Recorder rec;
        ASSERT_EQ(engine.ScanBytes(data, &rec), 0);
        std::set<std::string> found, expected;
        for (const auto &s : rec.Detections())
            for (const auto &n : s.nodes)
                found.insert(n.long_name);
        // The expected set comes from a plain std::string::find of each signature over the whole
        // data.
        for (const auto &s : sigs)
            if (data.find(s.bytes) != std::string::npos)
                expected.insert(s.name);
        EXPECT_EQ(found, expected) << "round " << round;
    }
    // A wide alphabet and signatures planted here and there (one across the read size):
    // most of the data is passed over in stretches.
    for (int round = 0; round < 20; round++) {
        std::vector<novk_writer::Sig> sigs;
        std::string data;
        for (size_t k = 0; k < 140000; k++)
            data += static_cast<char>('a' + rng() % 26);
        for (int i = 0; i < 3 + static_cast<int>(rng() % 5); i++) {
            std::string bytes;
            for (size_t k = 0, n = 8 + rng() % 5; k < n; k++)
                bytes += static_cast<char>('a' + rng() % 26);
            sigs.push_back({"W" + std::to_string(i), bytes});
            for (int copies = static_cast<int>(rng() % 3); copies > 0; copies--)
                data.replace(rng() % (data.size() - bytes.size()), bytes.size(), bytes);
            if (i == 0)
                data.replace(65536 - 3, bytes.size(), bytes);
        }
        Engine engine(KzTempDir("novk_wide" + std::to_string(round)), sigs);
        ASSERT_EQ(ZESetConfig(engine.engine(), ZECFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr), 0);
        Recorder rec;
        ASSERT_EQ(engine.ScanBytes(data, &rec), 0);
        std::set<std::string> found, expected;
        for (const auto &s : rec.Detections())
            for (const auto &n : s.nodes)
                found.insert(n.long_name);
        // Random data may also hold a signature by chance, so the expected set is recomputed
        // rather than taken from the planted ones.
        for (const auto &s : sigs)
            if (data.find(s.bytes) != std::string::npos)
                expected.insert(s.name);
        EXPECT_EQ(found, expected) << "wide round " << round;
    }
}

} // namespace
