// ZIP archives as layers: nesting, extension tables, limits, unscannable members, and the
// engine's actions on members written back through the plug-in.
#include <gtest/gtest.h>

#include "kz_test_env.h"
#include "novk_test_util.h"

namespace {

// Both entries are matched by their pattern bytes and differ in name, type text and the last flag.
// The tests expect a clean to fail on a member holding STUCK-SIGNATURE and to succeed on
// ALPHA-SIGNATURE.
const std::vector<novk_writer::Sig> kSigs = {
    {"Troj_Alpha", "ALPHA-SIGNATURE", "Trojan", 0, 3, 2, true},
    {"Worm_Stuck", "STUCK-SIGNATURE", "Virus", 0, 3, 2, false},
};

// Builds "NOVK-STANDIN:<command>" plus a newline, to be embedded in member content; b.txt below
// embeds NOCLEAN this way.
std::string Marker(const std::string &command) { return std::string("NOVK-") + "STANDIN:" + command + "\n"; }

class NovkArchive : public ::testing::Test {
protected:
    void SetUp() override { KzTestRoot(); }
    // dir and engine are built as the object is constructed, before SetUp runs. engine takes dir,
    // so dir must stay declared first for it to be initialised before engine.
    std::string dir = KzTempDir("novk_zip");
    Engine engine {dir, kSigs};
};

TEST_F(NovkArchive, NestedMembersAreLayersWithTheirNames)
{
    std::string inner = ZipBytes({{"deep.txt", "x ALPHA-SIGNATURE x"}, {"clean.txt", "fine"}});
    std::string outer = ZipBytes({{"readme.txt", "hello"}, {"inner.zip", inner}, {"dir/", ""}});
    Recorder rec;
    // The outer zip has three outer entries (one a directory) and two inner ones. With the outer
    // archive itself that makes six, and the directory entry is not reported, which leaves five
    // scanned events.
    ASSERT_EQ(engine.ScanBytes(outer, &rec, nullptr), 0);
    auto seen = rec.Phase(ZE_PHASE_SCANNED);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].layer, 0);
    EXPECT_EQ(seen[0].status, 0);
    EXPECT_EQ(seen[0].type, ZE_DT_ZIP);
    EXPECT_EQ(seen[1].file_name, "readme.txt");
    EXPECT_EQ(seen[1].layer, 1);
    // A nested archive is reported before its own members, so deep.txt at layer 2 comes right
    // after inner.zip.
    EXPECT_EQ(seen[2].file_name, "inner.zip");
    EXPECT_EQ(seen[2].status, 0);
    EXPECT_EQ(seen[3].layer, 2);
    EXPECT_EQ(seen[3].status, 1);
    // names is the member path from the outer layer down, one name per nested layer.
    EXPECT_EQ(seen[3].names, (std::vector<std::string> {"inner.zip", "deep.txt"}));
    EXPECT_EQ(seen[3].nodes.at(0).long_name, "Troj_Alpha");
    EXPECT_EQ(seen[4].file_name, "clean.txt");
    EXPECT_EQ(rec.members, (std::vector<std::string> {"readme.txt", "inner.zip", "deep.txt", "clean.txt"}));
    // Both the outer and the inner archive count as archives opened.
    EXPECT_EQ(rec.archives.size(), 2u);
}

TEST_F(NovkArchive, StoredMembersAreNotFoundTwice)
{
    // The third field true is used here to store t.com without compression, so its bytes also
    // appear verbatim in the outer zip. Only the member at layer 1 may report the detection, not
    // the raw archive too.
    std::string zip = ZipBytes({{"t.com", TestFileBytes(), true}});
    Recorder rec;
    ASSERT_EQ(engine.ScanBytes(zip, &rec), 0);
    auto found = rec.Detections();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].layer, 1);
    EXPECT_EQ(found[0].virus, "Test_Virus");
}

TEST_F(NovkArchive, WithoutArchiveExtractionTheRawBytesAreScanned)
{
    // With extraction off, the zip is one plain file. The signature appears in it raw because the
    // member is stored, so the single event at layer 0 detects it.
    ASSERT_EQ(ZESetExtractArchiveFlag(engine.engine(), 0), 0);
    Recorder rec;
    ASSERT_EQ(engine.ScanBytes(ZipBytes({{"a.txt", "ALPHA-SIGNATURE", true}}), &rec), 0);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].status, 1);
}

TEST_F(NovkArchive, ExtensionTablesChooseTheMembers)
{
    std::string zip = ZipBytes({{"a.exe", "1"}, {"b.txt", "2"}, {"c.DLL", "3"}});
    auto names = [&](const Recorder &rec) {
        std::vector<std::string> out;
        for (const auto &s : rec.Phase(ZE_PHASE_SCANNED))
            if (s.layer == 1)
                out.push_back(s.file_name);
        return out;
    };
    // The exclude table drops txt members and keeps the rest while the process-all flag is still
    // on.
    ASSERT_EQ(ZEAddArchProcessExcludeExtName(engine.engine(), "txt"), 0);
    Recorder excluded;
    ASSERT_EQ(engine.ScanBytes(zip, &excluded), 0);
    EXPECT_EQ(names(excluded), (std::vector<std::string> {"a.exe", "c.DLL"}));

    // With process-all off, only members named in the process table are scanned. "dll" matches
    // "c.DLL", so the match ignores case. The txt exclusion added earlier still stands.
    ASSERT_EQ(ZESetProcessAllFileInArcFlag(engine.engine(), 0), 0);
    ASSERT_EQ(ZEAddArchProcessExtName(engine.engine(), "dll"), 0);
    Recorder only;
    ASSERT_EQ(engine.ScanBytes(zip, &only), 0);
    EXPECT_EQ(names(only), (std::vector<std::string> {"c.DLL"}));
    EXPECT_EQ(ZEGetExtNameCount(engine.engine(), ZE_EXT_ARCH_PROCESS), 1);
}

TEST_F(NovkArchive, LimitsAndBadMembersAreUnscannable)
{
    // 2u << 20 is 2 MiB of one repeated byte, which goes over a size limit of 1 and compresses far
    // past a ratio of 100.
    std::string big(2u << 20, 'z');
    struct Case {
        const char *what;
        std::string zip;
        std::function<void(ZEHANDLE)> setup;
        // Each case uses its own Engine in its own folder, so the limit it sets never reaches the
        // fixture's engine or the other cases.
        std::vector<int> statuses; // layer 1 statuses in order
    } cases[] = {
        {"size",
         ZipBytes({{"big.bin", big}, {"small.txt", "s"}}),
         [](ZEHANDLE h) { ZESetExtractFileSizeLimit(h, 1); },
         {ZE_ERR_EXTRACT_SIZE, 0}},
        {"ratio",
         ZipBytes({{"big.bin", big}}),
         [](ZEHANDLE h) { ZESetExtractFileRatioLimit(h, 100, nullptr); },
         {ZE_ERR_EXTRACT_RATIO}},
        {"count",
         ZipBytes({{"1", "a"}, {"2", "b"}, {"3", "c"}}),
         [](ZEHANDLE h) { ZESetExtractFileCountLimit(h, 2, nullptr); },
         {0, 0, ZE_ERR_EXTRACT_COUNT}},
        {"layer",
         ZipBytes({{"in.zip", ZipBytes({{"x", "compressed ALPHA-SIGNATURE " + std::string(100, 'x')}})}}),
         [](ZEHANDLE h) { ZESetDecompressLayer(h, 1); },
         {ZE_ERR_LAYER_LIMIT}},
        {"encrypted", ZipBytes({{"secret.txt", "ALPHA-SIGNATURE", false, true}}), [](ZEHANDLE) {}, {ZE_ERR_ENCRYPTED}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine limited(KzTempDir(std::string("novk_limit_") + c.what), kSigs);
        c.setup(limited.engine());
        Recorder rec;
        ASSERT_EQ(limited.ScanBytes(c.zip, &rec), 0);
        std::vector<int> statuses;
        for (const auto &s : rec.Phase(ZE_PHASE_SCANNED))
            if (s.layer == 1) {
                statuses.push_back(s.status);
                // An unscannable member must never get an action, whatever the callback does.
                EXPECT_EQ(s.action, ZE_DO_NOTHING);
            }
        EXPECT_EQ(statuses, c.statuses);
    }
    Recorder corrupt;
    // The bytes start with the ZIP local file header signature and are followed by junk. The scan
    // still succeeds overall and gives one corrupt event for the whole input.
    ASSERT_EQ(engine.ScanBytes(std::string("PK\x03\x04", 4) + std::string(100, '\x7f'), &corrupt), 0);
    ASSERT_EQ(corrupt.seen.size(), 1u);
    EXPECT_EQ(corrupt.seen[0].status, ZE_ERR_CORRUPT);
}

TEST_F(NovkArchive, MemberActionsRewriteTheArchiveThroughThePlugin)
{
    std::string inner = ZipBytes({{"bad.txt", "keep ALPHA-SIGNATURE keep"}, {"ok.txt", "ok"}});
    std::string path = dir + "/archive.zip";
    // drop.txt is to be deleted outright, while bad.txt sits one level deeper inside inner.zip and
    // is to be cleaned.
    WriteAll(path, ZipBytes({{"inner.zip", inner}, {"drop.txt", "ALPHA-SIGNATURE"}}), 0640);
    Recorder rec;
    // Only detected members get an action. The name picks delete for drop.txt and clean for
    // everything else.
    rec.answer = [](const Seen &s, int32_t *action) {
        if (s.phase == ZE_PHASE_SCANNED && s.status > 0)
            *action = s.file_name == "drop.txt" ? ZE_DO_DELETE : ZE_DO_CLEAN;
        return 0;
    };
    KzIOStats stats;
    // The file path goes through the plug-in's stats hooks, which count the replaces written back.
    ASSERT_EQ(engine.ScanFile(path, &rec, &stats), 0);
    auto acted = rec.Phase(ZE_PHASE_ACTION1);
    ASSERT_EQ(acted.size(), 2u);
    EXPECT_EQ(acted[0].file_name, "bad.txt");
    // An ACTION1 status of 0 means the action succeeded. bad.txt is reported first because it was
    // scanned before drop.txt.
    EXPECT_EQ(acted[0].status, 0);
    EXPECT_EQ(acted[0].action, ZE_DO_CLEAN);
    EXPECT_EQ(acted[1].file_name, "drop.txt");
    EXPECT_EQ(acted[1].status, 0);
    EXPECT_EQ(stats.replaces, 2u);

    auto members = ZipRead(ReadAll(path));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].first, "inner.zip");
    auto inside = ZipRead(members[0].second);
    ASSERT_EQ(inside.size(), 2u);
    // Cleaning cuts out just the signature bytes: "keep ALPHA-SIGNATURE keep" becomes "keep
    // keep", with two spaces.
    EXPECT_EQ(inside[0].second, "keep  keep");
    Recorder again;
    ASSERT_EQ(engine.ScanFile(path, &again), 0);
    EXPECT_TRUE(again.Detections().empty());
}

TEST_F(NovkArchive, FailedMemberActionsCanAskAgainOrStopTheScan)
{
    // a.txt holds a signature whose clean fails, b.txt carries the NOCLEAN marker, and c.txt
    // cleans normally.
    std::string zip = ZipBytes({{"a.txt", "STUCK-SIGNATURE"},
                                {"b.txt", "x " + Marker("NOCLEAN") + "ALPHA-SIGNATURE"},
                                {"c.txt", "ALPHA-SIGNATURE"}});
    // Clean fails, the callback asks for a delete instead.
    Recorder retry;
    // Any detected member inside the archive is first asked to be cleaned. On a failed ACTION1 the
    // callback changes the action to delete and returns 1, which makes the engine report the
    // member again in ACTION2.
    retry.answer = [](const Seen &s, int32_t *action) {
        if (s.phase == ZE_PHASE_SCANNED && s.status > 0 && s.layer > 0)
            *action = ZE_DO_CLEAN;
        if (s.phase == ZE_PHASE_ACTION1 && s.status != 0) {
            *action = ZE_DO_DELETE;
            return 1;
        }
        return 0;
    };
    std::string after;
    ASSERT_EQ(engine.ScanBytes(zip, &retry, &after), 0);
    auto first = retry.Phase(ZE_PHASE_ACTION1);
    // The failure status reaches the callback for a.txt and b.txt. c.txt's clean succeeds, so only
    // two members appear in ACTION2.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].status, ZE_ERR_CLEAN_FAILED);
    EXPECT_EQ(first[1].status, ZE_ERR_CLEAN_FAILED);
    EXPECT_EQ(first[2].status, 0);
    auto second = retry.Phase(ZE_PHASE_ACTION2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].status, 0);
    EXPECT_EQ(second[0].action, ZE_DO_DELETE);
    auto left = ZipRead(after);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, "c.txt");
    // a.txt and b.txt are deleted. c.txt remains, and since its content was only the signature,
    // cleaning leaves it empty.
    EXPECT_EQ(left[0].second, "");

    // The first failure stops the scan: nothing after it is reported or changed.
    Recorder stop;
    stop.answer = [](const Seen &s, int32_t *action) {
        if (s.phase == ZE_PHASE_SCANNED && s.status > 0 && s.layer > 0)
            *action = ZE_DO_CLEAN;
        // Returning ZE_ERR_STOP_SCAN at the first failed action ends the scan.
        return s.phase == ZE_PHASE_ACTION1 && s.status != 0 ? ZE_ERR_STOP_SCAN : 0;
    };
    ASSERT_EQ(engine.ScanBytes(zip, &stop, &after), 0);
    // Only the archive itself and a.txt were reported before the stop, so b.txt and c.txt never
    // appear. The scan still returns 0, and the bytes come back unchanged.
    ASSERT_EQ(stop.Phase(ZE_PHASE_SCANNED).size(), 2u);
    EXPECT_EQ(after, zip);
}

// The fuzz target's find: a member cleaned inside a deflated archive that follows other
// members rewrites the outer archive from bytes the engine holds (as scanned, or as an
// earlier action left them); libzip keeps their unchanged head and must never free them
// (AddressSanitizer saw a double free).
TEST_F(NovkArchive, CleaningAMemberOfANestedArchiveKeepsTheHeldBytes)
{
    std::string inner = ZipBytes({{"t.com", TestFileBytes()}});
    // Enough bytes before "in.zip" that libzip keeps them and writes only the rest.
    std::string text;
    // Builds at least 200 characters of varied numbers: i=0 gives "0 ", i=1 gives "919 ", and i=2
    // gives 15838 % 1000 = "838 ".
    for (int i = 0; text.size() < 200; i++)
        text += std::to_string(i * 7919 % 1000) + " ";
    struct Case {
        const char *what;
        std::string a;  // a.txt
        size_t actions; // member actions in the scan
    } cases[] = {
        {"as scanned", text, 1},
        {"as an earlier clean left it", text + "ALPHA-SIGNATURE", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // a.txt and b.txt are stored and come before in.zip, so the head the rewrite keeps
        // unchanged is all held bytes.
        std::string outer = ZipBytes({{"a.txt", c.a, true}, {"b.txt", text, true}, {"in.zip", inner}});
        Recorder rec;
        rec.answer = [](const Seen &s, int32_t *action) {
            if (s.phase == ZE_PHASE_SCANNED && s.status > 0 && s.layer > 0)
                *action = ZE_DO_CLEAN;
            if (s.phase == ZE_PHASE_ACTION1 && s.status != 0) {
                *action = ZE_DO_DELETE;
                return 1;
            }
            return 0;
        };
        std::string after;
        ASSERT_EQ(engine.ScanBytes(outer, &rec, &after), 0);
        auto acted = rec.Phase(ZE_PHASE_ACTION1);
        ASSERT_EQ(acted.size(), c.actions);
        // The last action is always the t.com clean at layer 2.
        EXPECT_EQ(acted.back().layer, 2);
        for (const auto &a : acted)
            EXPECT_EQ(a.status, 0);
        auto members = ZipRead(after);
        ASSERT_EQ(members.size(), 3u);
        // a.txt equals text in both cases, because the first case never changed it and the second
        // case's clean removed only the appended signature.
        EXPECT_EQ(members[0], (std::pair<std::string, std::string>("a.txt", text)));
        EXPECT_EQ(members[1], (std::pair<std::string, std::string>("b.txt", text)));
        auto inside = ZipRead(members[2].second);
        ASSERT_EQ(inside.size(), 1u);
        // Cleaning the test file leaves it empty.
        EXPECT_EQ(inside[0].second, "");
        Recorder again;
        ASSERT_EQ(engine.ScanBytes(after, &again), 0);
        EXPECT_TRUE(again.Detections().empty());
    }
}

// Sizes an archive announces are only what it claims: members are read in bounded pieces,
// a member whose bytes differ in number from its header is a size error, and the size and
// ratio limits stop the reading however small the header says the member is.
TEST_F(NovkArchive, AnnouncedSizesAreCheckedAgainstTheBytesRead)
{
    std::vector<ZipMember> many;
    for (int i = 0; i < 20; i++)
        many.push_back({"m" + std::to_string(i) + ".txt", "member " + std::to_string(i), true});
    std::string big(2u << 20, 'z');
    struct Case {
        const char *what;
        std::string zip;
        std::function<void(ZEHANDLE)> setup;
        std::vector<int> statuses; // layer 1 statuses in order
    } cases[] = {
        {"overstated", ZipAnnouncing(ZipBytes(many), 60u << 20, {"m0.txt", "m19.txt"}), [](ZEHANDLE) {},
         [] {
             std::vector<int> v(20, ZE_ERR_EXTRACT_SIZE);
             v.front() = v.back() = 0;
             return v;
         }()},
        {"understated",
         ZipAnnouncing(ZipBytes({{"a.txt", "ALPHA-SIGNATURE " + std::string(100, 'a'), true}, {"b.txt", "b"}}), 4,
                       {"b.txt"}),
         [](ZEHANDLE) {},
         {ZE_ERR_EXTRACT_SIZE, 0}},
        {"size limit",
         ZipAnnouncing(ZipBytes({{"big.bin", big}}), 1000, {}),
         [](ZEHANDLE h) { ZESetExtractFileSizeLimit(h, 1); },
         {ZE_ERR_EXTRACT_SIZE}},
        {"ratio limit",
         ZipAnnouncing(ZipBytes({{"big.bin", big}}), 1000, {}),
         [](ZEHANDLE h) { ZESetExtractFileRatioLimit(h, 100, nullptr); },
         {ZE_ERR_EXTRACT_RATIO}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Engine limited(KzTempDir(std::string("novk_announce_") + c.what), kSigs);
        c.setup(limited.engine());
        Recorder rec;
        ASSERT_EQ(limited.ScanBytes(c.zip, &rec), 0);
        std::vector<int> statuses;
        for (const auto &s : rec.Phase(ZE_PHASE_SCANNED))
            if (s.layer == 1)
                statuses.push_back(s.status);
        EXPECT_EQ(statuses, c.statuses);
    }
}

TEST_F(NovkArchive, FailedReplaceIsTheMemberActionsOutcome)
{
    std::string path = dir + "/ro.zip";
    std::string zip = ZipBytes({{"a.txt", "ALPHA-SIGNATURE"}});
    WriteAll(path, zip);
    KzIOStats stats;
    // fail_replace makes the replace step return this value, and the member's ACTION1 status must
    // pass it through unchanged.
    stats.fail_replace = -95;
    Recorder rec;
    rec.answer = [](const Seen &s, int32_t *action) {
        if (s.phase == ZE_PHASE_SCANNED && s.status > 0)
            *action = ZE_DO_DELETE;
        return 0;
    };
    ASSERT_EQ(engine.ScanFile(path, &rec, &stats), 0);
    ASSERT_EQ(rec.Phase(ZE_PHASE_ACTION1).size(), 1u);
    EXPECT_EQ(rec.Phase(ZE_PHASE_ACTION1)[0].status, -95);
    // A replace that fails must leave the archive on disk exactly as it was.
    EXPECT_EQ(ReadAll(path), zip);
}

} // namespace
